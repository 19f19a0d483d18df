/*
 * Turns lists of networks into database files by handing the work to a Perl script.
 * WriteAsDatabase and WriteCountryDatabase flatten their entries into tab-separated lines; Write
 * puts those lines and the script beside the target path and runs perl on them. The order of the
 * entries is kept up to the tree's inserts, which the rule of listing wide networks first relies
 * on.
 */
#include "tests/support/netownerdb.h"

#include "tests/support/testmain.h"

#include <cstdio>
#include <fstream>

namespace kvtest {

namespace {

// Reads "NETWORK<tab>VALUE<tab>NAME" lines; argv: kind (as|country), type, output.
const char kWriter[] = R"PERL(
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
my ($kind, $type, $out, $in) = @ARGV;
my %types = (autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
             country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 24, database_type => $type, languages => ['en'],
    description => { en => 'written by a test' }, map_key_type_callback => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4 => 1, remove_reserved_networks => 0);
open my $list, '<', $in or die "$in: $!";
while (my $line = <$list>) {
    chomp $line;
    my ($network, $value, $name) = split /\t/, $line, 3;
    if ($kind eq 'as') {
        $tree->insert_network($network, { autonomous_system_number => $value + 0,
                                          autonomous_system_organization => $name });
    } else {
        $tree->insert_network($network, { country => { iso_code => $value, names => { en => $name } } });
    }
}
open my $fh, '>:raw', $out or die "$out: $!";
$tree->write_tree($fh);
close $fh or die "$out: $!";
)PERL";

// The paths and the type stand between single quotes in a shell command, so none of them may hold
// a single quote.
void Write(const std::string& path, const char* kind, const std::string& type, const std::string& lines)
{
    const std::string script = path + ".pl", list = path + ".txt";
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before perl opens them.
    std::ofstream(script) << kWriter;
    std::ofstream(list) << lines;
    RunOk("perl '" + script + "' " + kind + " '" + type + "' '" + path + "' '" + list + "'");
    std::remove(script.c_str());
    std::remove(list.c_str());
}

} // namespace

void WriteAsDatabase(const std::string& path, const std::vector<AsNetwork>& networks, const std::string& type)
{
    std::string lines;
    for (const AsNetwork& n : networks)
        lines += n.network + "\t" + std::to_string(n.asn) + "\t" + n.name + "\n";
    Write(path, "as", type, lines);
}

void WriteCountryDatabase(const std::string& path, const std::vector<CountryNetwork>& networks, const std::string& type)
{
    std::string lines;
    for (const CountryNetwork& n : networks)
        lines += n.network + "\t" + n.code + "\t" + n.name + "\n";
    Write(path, "country", type, lines);
}

} // namespace kvtest
